/* A small grammar with two conflicts: the dangling else (the grammar is
   ambiguous there), and a leading ID that only the token after the next
   one tells apart (the grammar is not ambiguous, it needs two tokens of
   lookahead). kwelgram conflicts ifelse.y shows an input for each. */
%token IF THEN ELSE ID LP RP SEMI EQ NUM
%start stmt
%type <unit> stmt
%%
stmt : IF cond THEN stmt { () }
     | IF cond THEN stmt ELSE stmt { () }
     | typename ID EQ NUM SEMI { () }
     | procedure ID LP RP SEMI { () }
;
cond : ID { () } | NUM { () } ;
typename : ID { () } ;
procedure : ID { () } ;
