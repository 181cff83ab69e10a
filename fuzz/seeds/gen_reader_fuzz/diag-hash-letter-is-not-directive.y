%token A
#line 40 "gen.y"
