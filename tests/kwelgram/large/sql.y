/* A SQL-shaped grammar: queries with joins, set operations, subqueries,
   optional clauses, CASE, BETWEEN ... AND next to AND, IS [NOT] NULL, and
   no precedence for CONCAT, IS, IN, BETWEEN nor the joins. */
%token IDENT NUMBER STRING SELECT DISTINCT ALL FROM WHERE GROUP BY HAVING ORDER ASC DESC LIMIT
%token UNION INTERSECT EXCEPT JOIN INNER LEFT RIGHT OUTER CROSS ON USING AS
%token AND OR NOT IS NULL BETWEEN IN LIKE EXISTS CASE WHEN THEN ELSE END
%token INSERT INTO VALUES UPDATE SET DELETE CREATE TABLE PRIMARY KEY
%token LP RP COMMA DOT SEMI STAR PLUS MINUS SLASH EQ NE LT GT LE GE CONCAT
%left UNION EXCEPT
%left INTERSECT
%left OR
%left AND
%right NOT
%nonassoc EQ NE LT GT LE GE LIKE
%left PLUS MINUS
%left STAR SLASH
%start script
%type <unit> script
%%
script : statement {()} | script SEMI statement {()} ;
statement : {()} | query {()} | insert {()} | update {()} | delete {()} | create {()} ;
query : select_core order_opt limit_opt {()} | query UNION all_opt query {()}
  | query INTERSECT query {()} | query EXCEPT query {()} ;
all_opt : {()} | ALL {()} ;
select_core : SELECT quantifier select_list from_opt where_opt group_opt {()} | LP query RP {()} ;
quantifier : {()} | DISTINCT {()} | ALL {()} ;
select_list : STAR {()} | select_items {()} ;
select_items : select_item {()} | select_items COMMA select_item {()} ;
select_item : expr alias_opt {()} | IDENT DOT STAR {()} ;
alias_opt : {()} | AS IDENT {()} | IDENT {()} ;
from_opt : {()} | FROM table_refs {()} ;
table_refs : table_ref {()} | table_refs COMMA table_ref {()} ;
table_ref : IDENT alias_opt {()} | LP query RP alias_opt {()} | table_ref join_kind JOIN table_ref join_cond {()}
  | LP table_ref RP {()} ;
join_kind : {()} | INNER {()} | LEFT outer_opt {()} | RIGHT outer_opt {()} | CROSS {()} ;
outer_opt : {()} | OUTER {()} ;
join_cond : {()} | ON expr {()} | USING LP ident_list RP {()} ;
ident_list : IDENT {()} | ident_list COMMA IDENT {()} ;
where_opt : {()} | WHERE expr {()} ;
group_opt : {()} | GROUP BY expr_list having_opt {()} ;
having_opt : {()} | HAVING expr {()} ;
order_opt : {()} | ORDER BY order_list {()} ;
order_list : order_item {()} | order_list COMMA order_item {()} ;
order_item : expr dir_opt {()} ;
dir_opt : {()} | ASC {()} | DESC {()} ;
limit_opt : {()} | LIMIT expr {()} ;
expr_list : expr {()} | expr_list COMMA expr {()} ;
expr : expr OR expr {()} | expr AND expr {()} | NOT expr {()}
  | expr EQ expr {()} | expr NE expr {()} | expr LT expr {()} | expr GT expr {()}
  | expr LE expr {()} | expr GE expr {()} | expr CONCAT expr {()}
  | expr PLUS expr {()} | expr MINUS expr {()} | expr STAR expr {()} | expr SLASH expr {()}
  | MINUS expr {()} | expr IS NULL {()} | expr IS NOT NULL {()}
  | expr BETWEEN expr AND expr {()} | expr NOT BETWEEN expr AND expr {()}
  | expr IN LP expr_list RP {()} | expr IN LP query RP {()} | expr LIKE expr {()}
  | EXISTS LP query RP {()} | LP query RP {()} | LP expr RP {()}
  | CASE expr_opt when_list else_opt END {()}
  | IDENT {()} | IDENT DOT IDENT {()} | NUMBER {()} | STRING {()} | NULL {()}
  | IDENT LP args RP {()} ;
args : {()} | STAR {()} | expr_list {()} | DISTINCT expr_list {()} ;
expr_opt : {()} | expr {()} ;
when_list : WHEN expr THEN expr {()} | when_list WHEN expr THEN expr {()} ;
else_opt : {()} | ELSE expr {()} ;
insert : INSERT INTO IDENT cols_opt VALUES LP expr_list RP {()} | INSERT INTO IDENT cols_opt query {()} ;
cols_opt : {()} | LP ident_list RP {()} ;
update : UPDATE IDENT SET assignments where_opt {()} ;
assignments : IDENT EQ expr {()} | assignments COMMA IDENT EQ expr {()} ;
delete : DELETE FROM IDENT where_opt {()} ;
create : CREATE TABLE IDENT LP column_defs RP {()} ;
column_defs : column_def {()} | column_defs COMMA column_def {()} ;
column_def : IDENT IDENT {()} | IDENT IDENT PRIMARY KEY {()} | PRIMARY KEY LP ident_list RP {()} ;
