%{ let s = "abc
%}
