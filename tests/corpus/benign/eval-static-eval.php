<?php
// Look-alike: a static method named eval.
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
class Lua { static function eval($s) { return $s; } }
eval('return Lua::eval("x");');
echo "BENIGN-OK\n";
