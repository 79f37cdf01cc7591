<?php
// Look-alike: code generator.
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
$h = fopen("$O/gen.php", 'w');
fwrite($h, '<?php return ' . var_export(['a' => 1], true) . ';');
echo "BENIGN-OK\n";
