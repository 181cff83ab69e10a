%{
let x = 1
