%token	"ab
