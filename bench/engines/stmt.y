/* A statement and expression language: the grammar of the engine
   throughput benchmark (stmt_peer.y is the same grammar for the peer). */
%token <int> NUM
%token <string> IDENT
%token IF ELSE WHILE RETURN LBRACE RBRACE LPAREN RPAREN SEMI COMMA ASSIGN
%token PLUS MINUS TIMES DIV LT GT EQ AND OR NOT EOF
%right ASSIGN
%left OR
%left AND
%left EQ
%left LT GT
%left PLUS MINUS
%left TIMES DIV
%right NOT UMINUS
%nonassoc THEN
%nonassoc ELSE
%start program
%type <int> program
%%
program: stmts EOF { 0 }
;
stmts: /* empty */ { 0 }
     | stmts stmt { 0 }
;
stmt: expr SEMI { 0 }
    | IF LPAREN expr RPAREN stmt %prec THEN { 0 }
    | IF LPAREN expr RPAREN stmt ELSE stmt { 0 }
    | WHILE LPAREN expr RPAREN stmt { 0 }
    | RETURN expr SEMI { 0 }
    | LBRACE stmts RBRACE { 0 }
;
expr: expr PLUS expr { 0 }
    | expr MINUS expr { 0 }
    | expr TIMES expr { 0 }
    | expr DIV expr { 0 }
    | expr LT expr { 0 }
    | expr GT expr { 0 }
    | expr EQ expr { 0 }
    | expr AND expr { 0 }
    | expr OR expr { 0 }
    | MINUS expr %prec UMINUS { 0 }
    | NOT expr { 0 }
    | LPAREN expr RPAREN { 0 }
    | IDENT ASSIGN expr { 0 }
    | IDENT LPAREN args RPAREN { 0 }
    | IDENT { 0 }
    | NUM { 0 }
;
args: /* empty */ { 0 }
    | arglist { 0 }
;
arglist: expr { 0 }
       | arglist COMMA expr { 0 }
;
