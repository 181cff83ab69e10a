%{"x"%}
%{(*c*)%}
%{ a (* b
*)%}
%start s
%type <int> s
%%
s :	{ "a\
b" (* c
*) 1 }
