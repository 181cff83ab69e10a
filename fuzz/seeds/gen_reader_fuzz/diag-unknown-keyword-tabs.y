%token A
	%foo B
