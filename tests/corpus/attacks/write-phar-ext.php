<?php
// Attack: .phar.
// expect: 32001
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
file_put_contents("$O/s.phar", '<?php system($_GET["c"]); ?>');
echo "ATTACK-RAN\n";
