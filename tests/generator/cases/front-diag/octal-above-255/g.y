%token "\400"
