%token N
%start e
%type <unit> e
%%
e : N { () } ;
%% let tail = 1
let more = 2