type token =

val s :
  (Lexing.lexbuf  -> token) -> Lexing.lexbuf -> unit
