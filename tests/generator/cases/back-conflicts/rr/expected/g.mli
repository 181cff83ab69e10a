type token =
  | A

val s :
  (Lexing.lexbuf  -> token) -> Lexing.lexbuf -> unit
