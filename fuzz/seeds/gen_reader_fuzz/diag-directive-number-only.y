%token A
#  12

%token ?
