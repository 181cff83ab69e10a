%start s
%type <int> s
%%
s : A t { 1 }
