<?php
// Look-alike: phpseclib-style generated closure.
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
$init = '$x = 1;';
eval('$func = function ($_action, &$self, $_text) { ' . $init . ' return $_text; };');
$func('e', $self, 't');
echo "BENIGN-OK\n";
