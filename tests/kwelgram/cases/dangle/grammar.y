%token IF THEN ELSE E X
%start stmt
%type <unit> stmt
%%
stmt : IF E THEN stmt { () }
     | IF E THEN stmt ELSE stmt { () }
     | X { () }
;
