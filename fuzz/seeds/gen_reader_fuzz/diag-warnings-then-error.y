%token <int> A 300
%token A 301
%left A
%left A
%type <string> A
%%
