%ident "v1"
%{
let helper x = x
%}
%token <int> N
%{ let two = 2 %}
%start e
%type <int> e
%%
e : N { helper $1 }
  ;
%%
let f = 1
let g = 2
