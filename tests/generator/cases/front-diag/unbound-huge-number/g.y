%start s
%type <int> s
%%
s : { $2147483647 + $99999999999 }
