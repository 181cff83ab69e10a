%token A
%token B éx
