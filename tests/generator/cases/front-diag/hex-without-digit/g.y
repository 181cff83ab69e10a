%token "ab\x"
