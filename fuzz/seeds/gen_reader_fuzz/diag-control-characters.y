%token A
%token B x
