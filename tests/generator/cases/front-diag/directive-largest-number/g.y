# 2147483647 "big.y"
%token A
%token ?
