type token =
  | X
  | Y
  | SEMI
  | EOF

val main :
  (Lexing.lexbuf  -> token) -> Lexing.lexbuf -> unit
