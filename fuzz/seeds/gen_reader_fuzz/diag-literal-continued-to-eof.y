%token 'ab\
