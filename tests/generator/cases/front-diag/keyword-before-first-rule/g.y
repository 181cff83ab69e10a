%%
%token A
