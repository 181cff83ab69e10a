%token A
#40 "gen.y
%token ?
