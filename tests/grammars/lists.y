/* Right and left recursive lists, and empty rules whose positions come from
   the symbol below them. */
%token <int> NUM
%token R L OPT EOF
%start main
%type <int> main
%%
main: R rlist EOF { 0 }
    | L llist EOF { 0 }
    | OPT opt NUM opt EOF { 0 }
;
rlist: NUM rlist { 0 }
     | /* empty */ { 0 }
;
llist: llist NUM { 0 }
     | /* empty */ { 0 }
;
opt: /* empty */ { 0 }
;
