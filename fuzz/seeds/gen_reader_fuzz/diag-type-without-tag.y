%type int x
