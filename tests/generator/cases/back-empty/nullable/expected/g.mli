type token =
  | A
  | B
  | C
  | D

val main :
  (Lexing.lexbuf  -> token) -> Lexing.lexbuf -> unit
