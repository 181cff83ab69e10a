%token "\x100"
