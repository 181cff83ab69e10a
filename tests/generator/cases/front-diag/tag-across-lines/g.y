%token <int
