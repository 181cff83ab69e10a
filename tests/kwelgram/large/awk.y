/* An awk-shaped grammar: concatenation by juxtaposition, unary and binary
   minus, regular expressions, "in", getline with redirections, print with
   ">" and the comparison ">"; the operators and concatenation have
   precedences, getline, the pipes and the redirections have none. */
%token NAME NUMBER STRING ERE FUNC_NAME BUILTIN
%token BEGIN END FUNCTION IF ELSE WHILE FOR DO BREAK CONTINUE NEXT EXIT RETURN DELETE
%token GETLINE PRINT PRINTF IN
%token LC RC LP RP LB RB SEMI NEWLINE COMMA
%token NOT_A_TOKEN PLUS MINUS STAR SLASH PERCENT CARET BANG GT LT BAR QUESTION COLON TILDE DOLLAR
%token ASSIGN ADD_ASSIGN SUB_ASSIGN OR AND NO_MATCH EQ LE GE NE INCR DECR APPEND
%right ASSIGN ADD_ASSIGN SUB_ASSIGN
%right QUESTION COLON
%left OR
%left AND
%nonassoc IN
%nonassoc TILDE NO_MATCH
%nonassoc LT LE NE EQ GT GE
%left CONCAT
%left NUMBER STRING ERE NAME FUNC_NAME BUILTIN DOLLAR LP NOT_A_TOKEN
%left PLUS MINUS
%left STAR SLASH PERCENT
%right BANG
%right CARET
%start program
%type <unit> program
%%
program : item_list {()} ;
item_list : {()} | item_list item terminator {()} ;
item : action {()} | pattern action {()} | FUNCTION NAME LP param_list_opt RP newline_opt action {()} ;
param_list_opt : {()} | param_list {()} ;
param_list : NAME {()} | param_list COMMA NAME {()} ;
pattern : BEGIN {()} | END {()} | expr {()} | expr COMMA newline_opt expr {()} ;
action : LC newline_opt RC {()} | LC newline_opt terminated_statement_list RC {()} ;
terminator : terminator NEWLINE {()} | SEMI {()} | NEWLINE {()} ;
terminated_statement_list : terminated_statement {()} | terminated_statement_list terminated_statement {()} ;
terminated_statement : action newline_opt {()}
  | IF LP expr RP newline_opt terminated_statement {()}
  | IF LP expr RP newline_opt terminated_statement ELSE newline_opt terminated_statement {()}
  | WHILE LP expr RP newline_opt terminated_statement {()}
  | FOR LP simple_statement_opt SEMI expr SEMI simple_statement_opt RP newline_opt terminated_statement {()}
  | FOR LP NAME IN NAME RP newline_opt terminated_statement {()}
  | SEMI newline_opt {()} | simple_statement SEMI newline_opt {()} | simple_statement NEWLINE newline_opt {()} ;
simple_statement_opt : {()} | simple_statement {()} ;
simple_statement : DELETE NAME LB expr_list RB {()} | expr {()} | print_statement {()}
  | BREAK {()} | CONTINUE {()} | NEXT {()} | EXIT expr_opt {()} | RETURN expr_opt {()} ;
expr_opt : {()} | expr {()} ;
print_statement : simple_print_statement {()} | simple_print_statement output_redirection {()} ;
simple_print_statement : PRINT print_expr_list_opt {()} | PRINT LP multiple_expr_list RP {()}
  | PRINTF print_expr_list {()} | PRINTF LP multiple_expr_list RP {()} ;
output_redirection : GT expr {()} | APPEND expr {()} | BAR expr {()} ;
print_expr_list_opt : {()} | print_expr_list {()} ;
print_expr_list : expr {()} | print_expr_list COMMA newline_opt expr {()} ;
expr_list : expr {()} | multiple_expr_list {()} ;
multiple_expr_list : expr COMMA newline_opt expr {()} | multiple_expr_list COMMA newline_opt expr {()} ;
expr : LP expr RP {()} | BANG expr {()} | expr STAR expr {()} | expr SLASH expr {()}
  | expr PERCENT expr {()} | expr CARET expr {()} | expr PLUS expr {()} | expr MINUS expr {()}
  | MINUS expr {()} | PLUS expr {()} | expr expr %prec CONCAT {()}
  | expr LT expr {()} | expr LE expr {()} | expr NE expr {()} | expr EQ expr {()}
  | expr GT expr {()} | expr GE expr {()} | expr TILDE expr {()} | expr NO_MATCH expr {()}
  | expr IN NAME {()} | LP multiple_expr_list RP IN NAME {()}
  | expr AND newline_opt expr {()} | expr OR newline_opt expr {()}
  | expr QUESTION expr COLON expr {()}
  | NUMBER {()} | STRING {()} | ERE {()} | lvalue {()}
  | lvalue INCR {()} | lvalue DECR {()} | INCR lvalue {()} | DECR lvalue {()}
  | lvalue ASSIGN expr {()} | lvalue ADD_ASSIGN expr {()} | lvalue SUB_ASSIGN expr {()}
  | FUNC_NAME LP expr_list_opt RP {()} | BUILTIN LP expr_list_opt RP {()} | BUILTIN {()}
  | GETLINE {()} | GETLINE lvalue {()} | GETLINE LT expr {()} | GETLINE lvalue LT expr {()}
  | expr BAR GETLINE {()} | expr BAR GETLINE lvalue {()} ;
expr_list_opt : {()} | expr_list {()} ;
lvalue : NAME {()} | NAME LB expr_list RB {()} | DOLLAR expr {()} ;
newline_opt : {()} | newline_opt NEWLINE {()} ;
