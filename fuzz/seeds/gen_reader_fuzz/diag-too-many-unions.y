%union { int x; }
 %union { int y; }
