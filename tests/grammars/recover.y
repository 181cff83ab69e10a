/* Statements with error recovery: a bad statement is skipped up to its
   semicolon. */
%token <int> NUM
%token PLUS SEMI EOF
%left PLUS
%start prog
%type <int> prog
%%
prog: stmts EOF { 0 }
;
stmts: /* empty */ { 0 }
     | stmts stmt { 0 }
;
stmt: expr SEMI { 0 }
    | error SEMI { 0 }
;
expr: expr PLUS expr { 0 }
    | NUM { 0 }
;
