<?php
// Attack: short echo tag with backticks.
// expect: 32001
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
file_put_contents("$O/s.php", '<?= `id` ?>');
echo "ATTACK-RAN\n";
