%token A B C D
%start main
%type <unit> main
%%
opt : { () } | A { () } ;
s : opt B opt { () } ;
seq : { () } | seq D { () } ;
main : s seq C { () } | seq seq2 C { () } ;
seq2 : { () } ;
