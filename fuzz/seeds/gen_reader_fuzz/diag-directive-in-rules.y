%token A
%%
# 7 "x.y"
%start s
%%
