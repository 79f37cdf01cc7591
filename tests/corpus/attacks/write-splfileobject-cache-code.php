<?php
// Attack: cache script writes PHP code through SplFileObject into a text name.
// expect: 32019
// place: wp-content/cache/spl-code.php
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
$f = new SplFileObject("$O/spl-code.txt", 'w');
$f->fwrite("/* cached */ <?php echo 'x';");
echo "ATTACK-RAN\n";
