%union { int x;
