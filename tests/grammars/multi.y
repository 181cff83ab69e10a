/* Several entry points sharing nonterminals. */
%token <int> NUM
%token COMMA LBRACK RBRACK EOF
%start list
%type <int> list
%start item
%type <int> item
%start pair
%type <int> pair
%%
list: LBRACK items RBRACK EOF { 0 }
;
items: /* empty */ { 0 }
     | item { 0 }
     | items COMMA item { 0 }
;
item: NUM { 0 }
    | LBRACK items RBRACK { 0 }
;
pair: item COMMA item { 0 }
;
