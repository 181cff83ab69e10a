%token A
%start x A
%%
