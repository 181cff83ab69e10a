/* Arithmetic with precedence and associativity: left + - and * /, a right
   associative ^, unary minus through %prec. */
%token <int> NUM
%token <string> IDENT
%token <float> REAL
%token PLUS MINUS TIMES DIV POW LPAREN RPAREN EOF
%left PLUS MINUS
%left TIMES DIV
%right POW
%nonassoc UMINUS
%start main
%type <int> main
%%
main: expr EOF { $1 }
;
expr: expr PLUS expr { $1 + $3 }
    | expr MINUS expr { $1 - $3 }
    | expr TIMES expr { $1 * $3 }
    | expr DIV expr { $1 / $3 }
    | expr POW expr { $1 }
    | MINUS expr %prec UMINUS { - $2 }
    | LPAREN expr RPAREN { $2 }
    | NUM { $1 }
    | IDENT { 0 }
    | REAL { 0 }
;
