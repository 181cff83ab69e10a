%token A
%%
%%
rest
