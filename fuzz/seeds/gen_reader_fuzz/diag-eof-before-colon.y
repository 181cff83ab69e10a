%start s
%type <int> s
%token <int> INT
%token PLUS
%%
s
