%token A
  + x
