%token A
%left B
