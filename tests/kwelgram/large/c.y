/* A C grammar of the usual shape: the full expression ladder, declarations,
   statements with the dangling else, and typedef names as plain
   identifiers, which makes declarations and expressions collide. */
%token IDENTIFIER CONSTANT STRING_LITERAL SIZEOF
%token PTR_OP INC_OP DEC_OP LEFT_OP RIGHT_OP LE_OP GE_OP EQ_OP NE_OP
%token AND_OP OR_OP MUL_ASSIGN DIV_ASSIGN MOD_ASSIGN ADD_ASSIGN
%token SUB_ASSIGN LEFT_ASSIGN RIGHT_ASSIGN AND_ASSIGN XOR_ASSIGN OR_ASSIGN
%token TYPEDEF EXTERN STATIC AUTO REGISTER
%token CHAR SHORT INT LONG SIGNED UNSIGNED FLOAT DOUBLE CONST VOLATILE VOID
%token STRUCT UNION ENUM ELLIPSIS
%token CASE DEFAULT IF ELSE SWITCH WHILE DO FOR GOTO CONTINUE BREAK RETURN
%token LP RP LB RB LC RC DOT COMMA COLON SEMI AMP STAR PLUS MINUS TILDE BANG
%token SLASH PERCENT LT GT CARET BAR QUESTION ASSIGN
%start translation_unit
%type <unit> translation_unit
%%
primary_expression : IDENTIFIER {()} | CONSTANT {()} | STRING_LITERAL {()} | LP expression RP {()} ;
postfix_expression : primary_expression {()} | postfix_expression LB expression RB {()}
  | postfix_expression LP RP {()} | postfix_expression LP argument_expression_list RP {()}
  | postfix_expression DOT IDENTIFIER {()} | postfix_expression PTR_OP IDENTIFIER {()}
  | postfix_expression INC_OP {()} | postfix_expression DEC_OP {()} ;
argument_expression_list : assignment_expression {()} | argument_expression_list COMMA assignment_expression {()} ;
unary_expression : postfix_expression {()} | INC_OP unary_expression {()} | DEC_OP unary_expression {()}
  | unary_operator cast_expression {()} | SIZEOF unary_expression {()} | SIZEOF LP type_name RP {()} ;
unary_operator : AMP {()} | STAR {()} | PLUS {()} | MINUS {()} | TILDE {()} | BANG {()} ;
cast_expression : unary_expression {()} | LP type_name RP cast_expression {()} ;
multiplicative_expression : cast_expression {()} | multiplicative_expression STAR cast_expression {()}
  | multiplicative_expression SLASH cast_expression {()} | multiplicative_expression PERCENT cast_expression {()} ;
additive_expression : multiplicative_expression {()} | additive_expression PLUS multiplicative_expression {()}
  | additive_expression MINUS multiplicative_expression {()} ;
shift_expression : additive_expression {()} | shift_expression LEFT_OP additive_expression {()}
  | shift_expression RIGHT_OP additive_expression {()} ;
relational_expression : shift_expression {()} | relational_expression LT shift_expression {()}
  | relational_expression GT shift_expression {()} | relational_expression LE_OP shift_expression {()}
  | relational_expression GE_OP shift_expression {()} ;
equality_expression : relational_expression {()} | equality_expression EQ_OP relational_expression {()}
  | equality_expression NE_OP relational_expression {()} ;
and_expression : equality_expression {()} | and_expression AMP equality_expression {()} ;
exclusive_or_expression : and_expression {()} | exclusive_or_expression CARET and_expression {()} ;
inclusive_or_expression : exclusive_or_expression {()} | inclusive_or_expression BAR exclusive_or_expression {()} ;
logical_and_expression : inclusive_or_expression {()} | logical_and_expression AND_OP inclusive_or_expression {()} ;
logical_or_expression : logical_and_expression {()} | logical_or_expression OR_OP logical_and_expression {()} ;
conditional_expression : logical_or_expression {()} | logical_or_expression QUESTION expression COLON conditional_expression {()} ;
assignment_expression : conditional_expression {()} | unary_expression assignment_operator assignment_expression {()} ;
assignment_operator : ASSIGN {()} | MUL_ASSIGN {()} | DIV_ASSIGN {()} | MOD_ASSIGN {()} | ADD_ASSIGN {()}
  | SUB_ASSIGN {()} | LEFT_ASSIGN {()} | RIGHT_ASSIGN {()} | AND_ASSIGN {()} | XOR_ASSIGN {()} | OR_ASSIGN {()} ;
expression : assignment_expression {()} | expression COMMA assignment_expression {()} ;
constant_expression : conditional_expression {()} ;
declaration : declaration_specifiers SEMI {()} | declaration_specifiers init_declarator_list SEMI {()} ;
declaration_specifiers : storage_class_specifier {()} | storage_class_specifier declaration_specifiers {()}
  | type_specifier {()} | type_specifier declaration_specifiers {()}
  | type_qualifier {()} | type_qualifier declaration_specifiers {()} ;
init_declarator_list : init_declarator {()} | init_declarator_list COMMA init_declarator {()} ;
init_declarator : declarator {()} | declarator ASSIGN initializer {()} ;
storage_class_specifier : TYPEDEF {()} | EXTERN {()} | STATIC {()} | AUTO {()} | REGISTER {()} ;
type_specifier : VOID {()} | CHAR {()} | SHORT {()} | INT {()} | LONG {()} | FLOAT {()} | DOUBLE {()}
  | SIGNED {()} | UNSIGNED {()} | struct_or_union_specifier {()} | enum_specifier {()} | IDENTIFIER {()} ;
struct_or_union_specifier : struct_or_union IDENTIFIER LC struct_declaration_list RC {()}
  | struct_or_union LC struct_declaration_list RC {()} | struct_or_union IDENTIFIER {()} ;
struct_or_union : STRUCT {()} | UNION {()} ;
struct_declaration_list : struct_declaration {()} | struct_declaration_list struct_declaration {()} ;
struct_declaration : specifier_qualifier_list struct_declarator_list SEMI {()} ;
specifier_qualifier_list : type_specifier specifier_qualifier_list {()} | type_specifier {()}
  | type_qualifier specifier_qualifier_list {()} | type_qualifier {()} ;
struct_declarator_list : struct_declarator {()} | struct_declarator_list COMMA struct_declarator {()} ;
struct_declarator : declarator {()} | COLON constant_expression {()} | declarator COLON constant_expression {()} ;
enum_specifier : ENUM LC enumerator_list RC {()} | ENUM IDENTIFIER LC enumerator_list RC {()} | ENUM IDENTIFIER {()} ;
enumerator_list : enumerator {()} | enumerator_list COMMA enumerator {()} ;
enumerator : IDENTIFIER {()} | IDENTIFIER ASSIGN constant_expression {()} ;
type_qualifier : CONST {()} | VOLATILE {()} ;
declarator : pointer direct_declarator {()} | direct_declarator {()} ;
direct_declarator : IDENTIFIER {()} | LP declarator RP {()} | direct_declarator LB constant_expression RB {()}
  | direct_declarator LB RB {()} | direct_declarator LP parameter_type_list RP {()}
  | direct_declarator LP identifier_list RP {()} | direct_declarator LP RP {()} ;
pointer : STAR {()} | STAR type_qualifier_list {()} | STAR pointer {()} | STAR type_qualifier_list pointer {()} ;
type_qualifier_list : type_qualifier {()} | type_qualifier_list type_qualifier {()} ;
parameter_type_list : parameter_list {()} | parameter_list COMMA ELLIPSIS {()} ;
parameter_list : parameter_declaration {()} | parameter_list COMMA parameter_declaration {()} ;
parameter_declaration : declaration_specifiers declarator {()} | declaration_specifiers abstract_declarator {()}
  | declaration_specifiers {()} ;
identifier_list : IDENTIFIER {()} | identifier_list COMMA IDENTIFIER {()} ;
type_name : specifier_qualifier_list {()} | specifier_qualifier_list abstract_declarator {()} ;
abstract_declarator : pointer {()} | direct_abstract_declarator {()} | pointer direct_abstract_declarator {()} ;
direct_abstract_declarator : LP abstract_declarator RP {()} | LB RB {()} | LB constant_expression RB {()}
  | direct_abstract_declarator LB RB {()} | direct_abstract_declarator LB constant_expression RB {()}
  | LP RP {()} | LP parameter_type_list RP {()} | direct_abstract_declarator LP RP {()}
  | direct_abstract_declarator LP parameter_type_list RP {()} ;
initializer : assignment_expression {()} | LC initializer_list RC {()} | LC initializer_list COMMA RC {()} ;
initializer_list : initializer {()} | initializer_list COMMA initializer {()} ;
statement : labeled_statement {()} | compound_statement {()} | expression_statement {()}
  | selection_statement {()} | iteration_statement {()} | jump_statement {()} ;
labeled_statement : IDENTIFIER COLON statement {()} | CASE constant_expression COLON statement {()}
  | DEFAULT COLON statement {()} ;
compound_statement : LC RC {()} | LC statement_list RC {()} | LC declaration_list RC {()}
  | LC declaration_list statement_list RC {()} ;
declaration_list : declaration {()} | declaration_list declaration {()} ;
statement_list : statement {()} | statement_list statement {()} ;
expression_statement : SEMI {()} | expression SEMI {()} ;
selection_statement : IF LP expression RP statement {()} | IF LP expression RP statement ELSE statement {()}
  | SWITCH LP expression RP statement {()} ;
iteration_statement : WHILE LP expression RP statement {()} | DO statement WHILE LP expression RP SEMI {()}
  | FOR LP expression_statement expression_statement RP statement {()}
  | FOR LP expression_statement expression_statement expression RP statement {()} ;
jump_statement : GOTO IDENTIFIER SEMI {()} | CONTINUE SEMI {()} | BREAK SEMI {()} | RETURN SEMI {()}
  | RETURN expression SEMI {()} ;
translation_unit : external_declaration {()} | translation_unit external_declaration {()} ;
external_declaration : function_definition {()} | declaration {()} ;
function_definition : declaration_specifiers declarator declaration_list compound_statement {()}
  | declaration_specifiers declarator compound_statement {()}
  | declarator declaration_list compound_statement {()} | declarator compound_statement {()} ;
