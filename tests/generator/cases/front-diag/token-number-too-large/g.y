%token A 32767
%token B 32768
%start s
%type <int> s
%%
s : A B { 1 }
