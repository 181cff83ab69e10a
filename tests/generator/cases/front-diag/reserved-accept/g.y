%token $accept
%%
