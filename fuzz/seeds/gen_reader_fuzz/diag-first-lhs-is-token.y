%token s
%%
s : { 1 }
