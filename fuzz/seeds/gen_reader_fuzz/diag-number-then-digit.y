%token A 1 2
