%token A . B
%%
