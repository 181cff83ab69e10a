%token A /* start
 comment
