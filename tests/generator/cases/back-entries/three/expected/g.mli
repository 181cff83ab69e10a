type token =
  | X
  | Y

val b :
  (Lexing.lexbuf  -> token) -> Lexing.lexbuf -> unit
val a :
  (Lexing.lexbuf  -> token) -> Lexing.lexbuf -> unit
val c :
  (Lexing.lexbuf  -> token) -> Lexing.lexbuf -> unit
